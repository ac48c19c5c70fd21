import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { IdeApp } from './components/IdeApp';
import { subscribeBackendEvents } from './store/ideStore';
import './styles/app.css';

// Both the desktop window and the loopback browser mode deliver the runtime events.
subscribeBackendEvents();

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <IdeApp />
    </StrictMode>,
  );
}
